// The model names the endpoint offers, asked 600 ms after the address, key or format last changed;
// the answer of a request that a later change superseded is dropped.
import { useEffect, useRef, useState } from 'react';
import { listModels } from '../bridge';

export const MODEL_LIST_QUIET_MS = 600;
export const MODEL_LIST_FAILED = '拿不到模型清单，直接手填模型名就行';

export interface ModelSuggestions {
  models: string[];
  lock: string | null;
  message: string;
}

const NONE: ModelSuggestions = { models: [], lock: null, message: '' };

export function useModelSuggestions(baseUrl: string, apiKey: string, apiFormat: string): ModelSuggestions {
  const [state, setState] = useState<ModelSuggestions>(NONE);
  const latest = useRef(0);

  useEffect(() => {
    const mine = ++latest.current;
    if (baseUrl.trim() === '') {
      setState(NONE);
      return;
    }
    const timer = setTimeout(() => {
      listModels(baseUrl, apiKey, apiFormat).then(
        (a) => {
          if (mine !== latest.current) return;
          setState({
            models: Array.isArray(a?.models) ? a.models.filter((m): m is string => typeof m === 'string') : [],
            lock: typeof a?.locked === 'string' && a.locked ? a.locked : null,
            message: typeof a?.error === 'string' ? a.error : '',
          });
        },
        () => {
          if (mine === latest.current) setState({ models: [], lock: null, message: MODEL_LIST_FAILED });
        },
      );
    }, MODEL_LIST_QUIET_MS);
    return () => clearTimeout(timer);
  }, [baseUrl, apiKey, apiFormat]);

  return state;
}
